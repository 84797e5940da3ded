// Export-only display adjustments (exposure, gamma, tone, saturation, temperature). With exposure 1,
// gamma 2.2 and every other setting 0, output_filter returns the exact incoming colour.
uniform float output_exposure;uniform float output_gamma;uniform float output_contrast;uniform float output_saturation;uniform float output_temperature;uniform float output_shadows;uniform float output_highlights;
uniform int output_filter_enabled;uniform int export_shadow_matte;
vec3 output_filter(vec3 colour){
  if(output_contrast==0.0&&output_saturation==0.0&&output_temperature==0.0&&output_shadows==0.0&&
     output_highlights==0.0&&output_exposure==1.0&&output_gamma==2.2)return colour;
  // The exposure acts squared.
  if(output_exposure!=1.0)colour*=output_exposure*output_exposure;
  if(output_gamma!=2.2)colour=pow(max(colour,vec3(0.0)),vec3(2.2/output_gamma));
  float l=dot(colour,vec3(0.2126,0.7152,0.0722));
  colour+=(output_shadows*(1.0-smoothstep(0.0,0.65,l))+output_highlights*smoothstep(0.35,1.0,l))*0.35;
  colour=(colour-0.5)*exp2(output_contrast)+0.5;
  l=dot(colour,vec3(0.2126,0.7152,0.0722));
  colour=mix(vec3(l),colour,1.0+output_saturation);
  colour*=vec3(1.0+0.15*output_temperature,1.0,1.0-0.15*output_temperature);
  return clamp(colour,0.0,1.0);
}
void main(){
