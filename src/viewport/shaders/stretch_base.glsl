#version 330 compatibility
uniform sampler2D image;
uniform sampler2D surface_info;
uniform sampler2D stretch_lut;
uniform vec2 image_size;
uniform int stretch_high_precision;
// 16-bit tables are fetched texel-exactly: filtering between neighbouring codes would blur the map.
vec3 precise_lut(float v){
  int code=int(floor(clamp(v,0.0,1.0)*65535.0+0.5));
  return texelFetch(stretch_lut,ivec2(code-(code/256)*256,code/256),0).rgb;
}
void main(){
  vec2 uv=gl_FragCoord.xy/image_size;
  vec4 color=texture2D(image,uv);
  vec4 info=texture2D(surface_info,uv);
  if(info.g>0.5&&color.a>0.0){
    if(stretch_high_precision!=0){
      color.rgb=vec3(precise_lut(color.r).r,precise_lut(color.g).g,precise_lut(color.b).b);
    }else{
      // An 8-bit code lands on its texel's centre.
      color.r=textureLod(stretch_lut,vec2((color.r*255.0+0.5)/256.0,0.5),0.0).r;
      color.g=textureLod(stretch_lut,vec2((color.g*255.0+0.5)/256.0,0.5),0.0).g;
      color.b=textureLod(stretch_lut,vec2((color.b*255.0+0.5)/256.0,0.5),0.0).b;
    }
  }
  gl_FragColor=color;
}
