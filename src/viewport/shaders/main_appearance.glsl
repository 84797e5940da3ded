// Terrain colouring: material colour, texture or elevation ramp.
uniform int appearance_mode;
uniform int appearance_ramp;
uniform int appearance_discrete;
uniform int appearance_color_blend;
uniform vec2 appearance_extent;
uniform vec2 appearance_height;
uniform float appearance_origin;
uniform vec3 appearance_colors[5];
uniform float appearance_opacity;
vec3 appearance_linear(vec3 c){
  vec3 lo=c/12.92;
  vec3 hi=pow((max(c,vec3(0.0))+0.055)/1.055,vec3(2.4));
  return mix(hi,lo,vec3(lessThan(c,vec3(0.04045))));
}
vec3 elevation_color(float t){
  t=clamp(t,0.0,1.0);
  if(appearance_ramp==1){
    if(appearance_discrete==1) return vec3(min(floor(5.0*t),4.0)/4.0);
    return vec3(t);
  }
  vec3 c[5];
  if(appearance_ramp==3){
    c[0]=appearance_colors[0];c[1]=appearance_colors[1];c[2]=appearance_colors[2];
    c[3]=appearance_colors[3];c[4]=appearance_colors[4];
  }else if(appearance_ramp==2){
    c[0]=vec3(.20,.25,.65);c[1]=vec3(.15,.65,.78);c[2]=vec3(.65,.82,.38);
    c[3]=vec3(.98,.72,.22);c[4]=vec3(.75,.16,.20);
  }else{
    c[0]=vec3(.15,.32,.23);c[1]=vec3(.43,.57,.32);c[2]=vec3(.70,.64,.43);
    c[3]=vec3(.61,.52,.43);c[4]=vec3(.94,.93,.89);
  }
  if(appearance_discrete==1){
    int band=int(min(floor(5.0*t),4.0));
    return c[band];
  }
  float q=4.0*t;
  if(q<1.0) return mix(c[0],c[1],q);
  if(q<2.0) return mix(c[1],c[2],q-1.0);
  if(q<3.0) return mix(c[2],c[3],q-2.0);
  return mix(c[3],c[4],q-3.0);
}
